// Times the module archive and tree checks on inputs that the bench scripts prepare.
//
//   zip-validate <archive> <manifest>          validate() of the archive against the manifest
//   tree-hash <root> <manifest> <threads>      the file-tree check, hashing side by side
//   zip-extract <archive> <destination>        extract() of the archive into an existing folder
//   tree-flush <root> syncfs|each              makes the tree durable: one syncfs of its file system
//                                              (what an install does), or an fsync of every file
//                                              and folder below the root and of the root
//
// A manifest has one line per file: "<sha256> <byte size> <path>". Prints the seconds taken.
#include <asio/thread_pool.hpp>

#include <fcntl.h>
#include <unistd.h>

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

// An fsync of every file and folder below `folder`, folders after their entries.
void flushEach(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            flushEach(entry.path());
        } else if (entry.is_regular_file()) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + entry.path().string());
            ::close(fd);
        }
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + folder.string());
    ::close(fd);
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
        if (mode == "tree-flush" && argc == 4) {
            const std::string how = argv[3];
            if (how != "syncfs" && how != "each") throw std::runtime_error("syncfs or each");
            const auto started = std::chrono::steady_clock::now();
            if (how == "syncfs") {
                OptionalModuleFiles::flushFileSystem(argv[2]);
            } else {
                flushEach(argv[2]);
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::printf("%.4f\n", took.count());
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "check failed: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: zip-validate <archive> <manifest> | tree-hash <root> <manifest> <threads> | zip-extract <archive> "
                 "<destination> | tree-flush <root> syncfs|each\n";
    return 2;
}
