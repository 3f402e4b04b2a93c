#pragma once

#include <string>

namespace zelkor {

// A mock-server session as JavaScript gives it: the server's address and port, and the session
// token as a braced GUID text.
struct MockServerSessionInfo {
    std::string address;
    std::string port;
    std::string session;
};

}  // namespace zelkor
