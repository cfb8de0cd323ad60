/*
 * Gives each case of the file credential store error a fixed English sentence; only the system
 * case puts a number, its errno, into the text.
 */
#include "Credentials/PrivateFileCredentialStoreError.h"

namespace stagora {

std::string PrivateFileCredentialStoreError::message() const {
    switch (case_) {
    case Case::system: return "Credential storage failed with POSIX error " + std::to_string(errorNumber_) + ".";
    case Case::unsupportedAccount: return "This credential store does not accept the requested account.";
    case Case::invalidDirectory: return "The credential directory is not a canonical private directory.";
    case Case::invalidFile: return "A credential file must be a regular file and not a symlink.";
    case Case::invalidOwner: return "A credential file belongs to a different user.";
    case Case::invalidPermissions: return "A credential file must have permissions 0600.";
    case Case::valueTooLarge: return "A credential value exceeds the bounded size limit.";
    }
    // Reached only for a value outside the declared cases, which yields an empty message.
    return {};
}

}  // namespace stagora
