#include "backend/tls.h"

#include <openssl/x509v3.h>

#include <stdexcept>

namespace zavrix {

namespace ssl = boost::asio::ssl;

ssl::context make_client_tls_context(const std::optional<std::filesystem::path>& extra_ca_file) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_default_verify_paths();
  if (extra_ca_file) ctx.load_verify_file(extra_ca_file->string());
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

void prepare_tls_connection(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal is checked against the certificate's IP entries and
  // sends no server name; a host name is checked against its DNS names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
      throw std::runtime_error("TLS: cannot set server name " + host);
    }
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      throw std::runtime_error("TLS: cannot check host name " + host);
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

}  // namespace zavrix
