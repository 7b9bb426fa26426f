// A throw-away certificate authority and a server certificate it signed, for
// 127.0.0.1 and localhost, made at test time through OpenSSL.
#pragma once

#include <string>

namespace zavrix::testing {

struct TestCertificate {
  std::string ca_pem;      // the authority the client is told to trust
  std::string server_pem;  // the server's certificate
  std::string key_pem;     // the server's private key
};

TestCertificate make_test_certificate();

}  // namespace zavrix::testing
