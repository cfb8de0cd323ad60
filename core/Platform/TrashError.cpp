/*
 * Builds the text shown for a TrashError, passing localized a Russian and an English version of
 * each case, together with the matching reason code. `unavailable` names only the item; `failed`
 * also quotes GIO's own detail.
 */
#include "Platform/TrashError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string TrashError::message() const {
    const std::string path = item_.string();
    switch (case_) {
    case Case::unavailable:
        return localized("«" + path + "» нельзя переместить в Корзину: на этом диске нет Корзины. Ничего не удалено; "
                         "если это больше не нужно, удалите вручную.",
                         "“" + path + "” can’t be moved to the Trash: the disk it is on has no Trash. Nothing was "
                         "deleted; remove it yourself if you no longer need it.");
    case Case::failed:
        return localized("Не удалось переместить «" + path + "» в Корзину (" + detail_ + "). Ничего не удалено.",
                         "“" + path + "” couldn’t be moved to the Trash (" + detail_ + "). Nothing was deleted.");
    }
    // Reached only for a Case value outside the enumerators, and gives an empty message.
    return {};
}

std::string TrashError::reasonCode() const {
    return case_ == Case::unavailable ? "trash_unavailable" : "trash_failed";
}

}  // namespace stagora
