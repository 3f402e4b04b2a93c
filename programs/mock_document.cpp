// Prints the default document of a mock device: mock_document TYPE BUILD_TYPE IDENTITY
// [FIRMWARE_VERSION]. The identity is the serial number, or the box address of the products that
// are known by one. The bundled mock devices were written with it. A type it does not know is
// refused with the list of those it knows.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "mock/DefaultDocuments.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: mock_document TYPE BUILD_TYPE IDENTITY [FIRMWARE_VERSION]\n";
        return 2;
    }
    const std::string type = argv[1];
    if (!zelkor::mock::IsMockProductType(type)) {
        std::cerr << "mock_document: no product type \"" << type << "\"; the types are "
                  << zelkor::mock::kMockProductTypesText << "\n";
        return 1;
    }
    const std::string identityKey = (type == "kbr6" || type == "dual-kbr") ? "boxAddress" : "serialNumber";
    nlohmann::json document = {{identityKey, argv[3]}};
    try {
        if (!zelkor::mock::MakeDefaultMockDevice(type, document, argv[2], argc == 5 ? argv[4] : "")) {
            std::cerr << "mock_document: no defaults for type " << type << " and build type " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << "mock_document: " << error.what() << "\n";
        return 1;
    }
    std::cout << document.dump(2) << "\n";
    return 0;
}
