// Times the module archive and tree checks on inputs that the bench scripts prepare.
//
//   zip-validate <archive> <manifest>          validate() of the archive against the manifest
//   tree-hash <root> <manifest> <threads>      the file-tree check, hashing side by side
//   zip-extract <archive> <destination>        extract() of the archive into an existing folder
//
// A manifest has one line per file: "<sha256> <byte size> <path>". Prints the seconds taken.
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Modules/OptionalModulePackage.h"
#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleFiles.h"

using namespace stagora;

namespace {

OptionalModulePackage readManifest(const char* path) {
    OptionalModulePackage package;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        OptionalModuleFile file;
        fields >> file.sha256 >> file.byteSize;
        fields.get();
        std::getline(fields, file.path);
        package.files.push_back(file);
        package.installedBytes += file.byteSize;
    }
    return package;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "zip-validate" && argc == 4) {
            const auto package = readManifest(argv[3]);
            const auto started = std::chrono::steady_clock::now();
            OptionalModuleArchive::validate(argv[2], package);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::printf("%.4f\n", took.count());
            return 0;
        }
        if (mode == "tree-hash" && argc == 5) {
            const auto package = readManifest(argv[3]);
            const std::size_t threads = std::stoul(argv[4]);
            asio::thread_pool pool(threads);
            const auto started = std::chrono::steady_clock::now();
            OptionalModuleFiles::verify(argv[2], package, {}, &pool, threads);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::printf("%.4f\n", took.count());
            return 0;
        }
        if (mode == "zip-extract" && argc == 4) {
            const auto started = std::chrono::steady_clock::now();
            OptionalModuleArchive::extract(argv[2], argv[3]);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::printf("%.4f\n", took.count());
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "check failed: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: zip-validate <archive> <manifest> | tree-hash <root> <manifest> <threads> | zip-extract <archive> "
                 "<destination>\n";
    return 2;
}
