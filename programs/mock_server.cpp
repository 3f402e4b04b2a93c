// Serves a folder of mock device documents as the devices of one mock-server session:
//
//   mock_server FOLDER
//
// Every file of FOLDER whose name ends in ".json" becomes one device, listed in name order: its
// record carries the document's "type" and "buildType" (and a camera's state "vid" and "pid"),
// its defaults are built from its identity as a local mock file builds them, and its id is a
// GUID drawn from the file name, so it is the same at every start. The server listens on
// 127.0.0.1 (a free port) and prints one line of JSON, {"address", "port", "session"}, which a
// client can use as its session file. Each line of standard input is a command:
//
//   remove NAME    the device leaves the session (its document is kept)
//   restore NAME   the device returns with its document
//
// NAME is the file name, with or without ".json". Each command is answered by one line:
// "removed NAME", "restored NAME" or "unknown NAME". The server exits when standard input
// closes. The documents live in memory; the files are not written.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Checksum.h"
#include "Utilities/MockSession.h"
#include "support/MockServer.h"

namespace {

namespace fs = std::filesystem;
namespace sl = zelkor::utilities::socket_library;
using nlohmann::json;
using zelkor::Guid;

std::string TextMember(const json& object, const char* name, const char* fallback) {
    if (object.is_object() && object.contains(name) && object[name].is_string()) {
        return object[name].get<std::string>();
    }
    return fallback;
}

// A 16-bit id from a number or a numeric text (decimal, or hexadecimal with 0x); 0 otherwise.
std::uint16_t IdMember(const json& state, const char* name) {
    if (!state.is_object() || !state.contains(name)) {
        return 0;
    }
    const json& value = state[name];
    if (value.is_number_integer()) {
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
    if (value.is_string()) {
        try {
            return static_cast<std::uint16_t>(std::stoul(value.get<std::string>(), nullptr, 0));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// The device id of a file name: the MD5 digest of the name, as a GUID.
Guid IdOfName(const std::string& name) {
    std::uint8_t digest[16] = {};
    zelkor::utilities::Md5(reinterpret_cast<const std::uint8_t*>(name.data()),
                           static_cast<std::uint32_t>(name.size()), digest);
    return sl::ReadGuidBytes(digest);
}

std::string Stem(const std::string& name) {
    const std::string extension = ".json";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
        return name.substr(0, name.size() - extension.size());
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mock_server FOLDER\n";
        return 2;
    }
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(argv[1], error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && name.size() > 5 && name.ends_with(".json")) {
            files.push_back(entry.path());
        }
    }
    if (error) {
        std::cerr << "mock_server: cannot read the folder " << argv[1] << ": " << error.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());

    try {
        zelkor::test::MockServer server;
        Guid session;
        if (!sl::NewGuid(session)) {
            std::cerr << "mock_server: no session token\n";
            return 1;
        }
        server.AcceptToken(session);

        std::map<std::string, Guid> devices;  // by file stem
        for (const fs::path& file : files) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            json document;
            try {
                document = json::parse(source, nullptr, true, false);
            } catch (const std::exception& e) {
                std::cerr << "mock_server: skipping " << file.filename().string() << ": " << e.what() << "\n";
                continue;
            }
            const json state = document.is_object() && document.contains("state") ? document["state"] : json();
            const std::string stem = Stem(file.filename().string());
            const Guid id = IdOfName(stem);
            server.AddDevice(sl::MockDeviceRecord::Make(id, 0, TextMember(document, "type", "kbr6"),
                                                        TextMember(document, "buildType", "development"),
                                                        IdMember(state, "vid"), IdMember(state, "pid")),
                             source, "");
            devices[stem] = id;
        }

        std::cout << json{{"address", server.Host()}, {"port", server.Port()}, {"session", sl::GuidToString(session)}}.dump()
                  << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            std::string name;
            words >> command;
            std::getline(words >> std::ws, name);
            while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) {
                name.pop_back();
            }
            if (command.empty()) {
                continue;
            }
            const auto found = devices.find(Stem(name));
            bool done = false;
            if (found != devices.end() && command == "remove") {
                done = server.WithdrawDevice(found->second);
            } else if (found != devices.end() && command == "restore") {
                done = server.RestoreDevice(found->second);
            }
            if (done) {
                std::cout << (command == "remove" ? "removed " : "restored ") << name << std::endl;
            } else {
                std::cout << "unknown " << name << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "mock_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
