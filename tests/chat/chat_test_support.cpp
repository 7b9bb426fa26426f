/*
 * Provides loopback network peers and certificates for the chat tests. RawPeer owns a listening
 * socket on a kernel-chosen loopback port and runs an accept loop on its own thread, calling one
 * callback per connection and closing that connection after the callback returns. read_request
 * collects a request up to the blank line plus its Content-Length, and send_all writes a whole
 * buffer. make_tls_identity mints a throwaway CA and a leaf it signs, returned as PEM text.
 * TlsPeer loads that leaf into an SSL_CTX and gives RawPeer a callback that handshakes, reads one
 * request and writes a fixed reply, counting handshakes and requests; it tears down its RawPeer
 * before freeing the SSL_CTX the callback uses.
 */
#include "tests/chat/chat_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

namespace zavrix::testing {

namespace {

// Binding to port 0 lets the kernel pick a free loopback port, which is then read back with
// getsockname and returned through port. SO_REUSEADDR lets that port be bound again soon after it
// is closed.
int bound_loopback_socket(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Serializes through a memory BIO; data points into the BIO's buffer, so the string copy has to
// happen before BIO_free.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Giving the context both issuer and subject lets values such as "hash" and "keyid:always" be
// computed from the right certificate; the nodb call means values are parsed inline with no config
// database.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("cannot make certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3, since versions count from zero. The certificate is valid from
// one hour ago to one day ahead, which tolerates small clock differences. Issuer and signature are
// left for the caller to set.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

// Binds and then closes at once, so the port was free moments ago and nothing listens on it; the
// tests use it as an address that refuses connections.
unsigned short closed_port() {
  unsigned short port = 0;
  const int fd = bound_loopback_socket(port);
  ::close(fd);
  return port;
}

// The backlog holds up to 16 waiting connections. The 50ms poll lets the loop notice stopping_
// soon after it is set, and connections are served one at a time on this single thread.
RawPeer::RawPeer(Serve serve) : serve_(std::move(serve)) {
  listener_ = bound_loopback_socket(port_);
  ::listen(listener_, 16);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      timeval tv{5, 0};  // a test never waits on a peer for long
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // serve_ runs to completion before the connection is shut down and closed, so the callback
      // never has to close fd itself.
      serve_(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  });
}

// The listener is closed only after the thread has been joined, so poll and accept never run on a
// closed descriptor.
RawPeer::~RawPeer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

// Reads until the blank line that ends the headers, then until Content-Length body bytes have
// arrived; for example, headers ending at index 100 with length 20 give need = 124. A missing
// header means no body, and a read of zero or less (end of stream, error or the 5s socket timeout)
// ends the loop early and returns what was read.
std::string read_request(const std::function<long(char*, std::size_t)>& read) {
  std::string data;
  char chunk[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || data.size() < need) {
    const long n = read(chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      std::string head = data.substr(0, end);
      // Lowercasing the copied head makes the header match case-insensitive; the leading \r\n in
      // the search means the request line itself can never match.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", and stoul skips the space that follows it.
        length = std::stoul(head.substr(at + 17));
      }
      need = end + 4 + length;
    }
  }
  return data;
}

// Loops over partial sends; MSG_NOSIGNAL stops a peer that has already closed from raising
// SIGPIPE, and any failed send ends the loop without reporting it.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

TlsIdentity make_tls_identity(const std::string& subject_alt_name) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  if (ca_key == nullptr || leaf_key == nullptr) throw std::runtime_error("cannot make keys");

  X509* ca = new_certificate(ca_key, "Zavrix Test Authority", 1);
  // Self-signed, so the issuer name is the CA's own subject name.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  X509* leaf = new_certificate(leaf_key, "zavrix test peer", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  add_extension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_extension(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_extension(leaf, ca, NID_subject_alt_name, subject_alt_name.c_str());
  // The authority key identifier points at the CA's subject key identifier, which is why the CA
  // gets "hash" before it signs.
  add_extension(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, ca_key, EVP_sha256());

  TlsIdentity out{pem_of(ca), pem_of(leaf), pem_of(leaf_key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local cert
// and key are freed once they are loaded.
TlsPeer::TlsPeer(const TlsIdentity& identity, std::string reply) : reply_(std::move(reply)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);

  raw_ = std::make_unique<RawPeer>([this](int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // If the client rejects the certificate, the handshake fails, nothing is read and requests_
    // stays 0, which is how the tests show that nothing was sent.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      const std::string request = read_request([ssl](char* buf, std::size_t size) -> long {
        return SSL_read(ssl, buf, static_cast<int>(size));
      });
      // A connection closed without sending anything is not counted as a request and gets no
      // reply.
      if (!request.empty()) {
        ++requests_;
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      }
      SSL_shutdown(ssl);
    }
    // Clears the thread's OpenSSL error queue so a failed handshake leaves no errors behind for
    // the next connection.
    ERR_clear_error();
    SSL_free(ssl);
  });
}

// Resetting raw_ first joins the accept thread, so the callback can no longer use ctx_ when it is
// freed.
TlsPeer::~TlsPeer() {
  raw_.reset();
  SSL_CTX_free(ctx_);
}

}  // namespace zavrix::testing
