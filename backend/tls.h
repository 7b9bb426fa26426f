// Client-side TLS for every outgoing connection: certificates verified against
// the system store (plus one extra authority in tests), SNI and host-name checks.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace zavrix {

boost::asio::ssl::context make_client_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file = std::nullopt);

// Sets SNI and the expected host name on a connection before its handshake.
// Throws std::runtime_error when OpenSSL refuses either.
void prepare_tls_connection(SSL* ssl, const std::string& host);

}  // namespace zavrix
