// The outgoing HTTP(S) client: every call to an outside service goes through
// here. One request per call on a new connection that is closed when the call
// ends; http or https by the URL's scheme, with certificate, SNI and host-name
// checks; a time-out for each phase on its own (resolving and connecting, the
// TLS handshake, sending, each wait for more of the answer) rather than for
// the whole exchange; redirects are answers like any other; the answer is read
// whole, up to a size limit.
//
// Kept free of Beast so callers compile quickly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrix {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute, http or https
  // Sent as given, after Host; Content-Length is added for a body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The last value of a header, by lower-case name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // for each phase
  std::optional<std::filesystem::path> extra_ca_file;
  std::size_t body_limit = std::size_t{64} << 20;
};

// Every failure of a call. The text describes it in plain words and names
// host and port, never the URL's user part, a header or the body.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A phase ran past its time-out.
class ClientTimeout : public ClientError {
 public:
  using ClientError::ClientError;
};

// Runs on the caller's executor. Throws ClientTimeout or ClientError.
boost::asio::awaitable<ClientResponse> send_request(ClientRequest request,
                                                    ClientOptions options = {});

}  // namespace zavrix
