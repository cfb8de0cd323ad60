#pragma once

#include <filesystem>
#include <stop_token>

#include "Modules/OptionalModulePackage.h"

namespace stagora {

// The check of a module's native code before it is moved into place. Linux has no code
// signatures to validate, so this is a structural check only: native code is recognised by the
// ELF magic and must be a well-formed 64-bit executable or shared object for the machine this
// program was built for. Whether the bytes are the publisher's rests on the SHA-256 chain from
// the catalog, which the file-tree check has already proven.
//
//  * lyrics-sync: every listed file that begins with the ELF magic must pass, and
//    "python/bin/python3" must be among them.
//  * the VST3 plug-ins: the bundle must hold Contents/<machine>-linux/<bundle name>.so, and every
//    ELF file anywhere in the bundle must pass.
//  * the language models and vision carry no native code: nothing is opened.
//
// Failures are OptionalModuleError::invalidSignature; a listed file that cannot be opened or read
// throws std::filesystem::filesystem_error; `cancellation` is checked once per file.
class OptionalModuleCodeSignatures {
public:
    OptionalModuleCodeSignatures() = delete;

    static void verify(const std::filesystem::path& root, const OptionalModulePackage& package,
                       std::stop_token cancellation = {});

    // The plug-in bundles' folder of native code for this build's machine, such as "x86_64-linux".
    static const char* bundleArchitectureFolder();
    // True when the open file is a well-formed ELF64 executable or shared object for this build's
    // machine: identification, header, program and section header tables, and every loadable
    // segment lying inside the file.
    static bool isNativeCodeForThisMachine(int descriptor);
};

}  // namespace stagora
