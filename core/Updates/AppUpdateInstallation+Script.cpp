/*
 * Holds the shell script that swaps application bundles after the running program exits. The
 * script polls every 0.2 s until the given pid is gone, allowing `quit` × 5 polls (600 gives
 * 3000). It then waits the same way for any other process running the installed executable. If
 * either wait runs out, it deletes the staged bundle's parent folder and exits with 1. Otherwise
 * it moves the installed bundle to the backup path and the staged one into its place. It opens the
 * new version and then waits once a second, up to `confirm` seconds, for the launch marker.
 */
#include "Updates/AppUpdateInstallation.h"

namespace stagora {

// Runs under /bin/sh after the application has handed over. Every expansion is quoted, and a
// running copy is recognised only by its executable in /proc being the file at the installed
// path, because a folder name such as "Stagora (1).app" must never be read as a pattern.
const std::string& AppUpdateInstallation::scriptText() {
    // A function-local static, built on the first call; the SCRIPT delimiter lets quotes and
    // parentheses stand unescaped. Omitted arguments fall back to an empty opener, 120, 30 and
    // 600, the same values `AppUpdateInstallationTiming` holds. The marker is deleted before the
    // new bundle is opened, so only that launch can confirm it. If no marker appears but a copy is
    // running, the backup is dropped and the update kept.
    static const std::string text = R"SCRIPT(#!/bin/sh
# Replaces an installed Stagora.app with a staged one once the running copy has quit,
# opens the new version and restores the previous one when the new one does not start.
trap '' HUP INT
script_path=$0
trap 'rm -f -- "$script_path"' EXIT

pid=$1
app=$2
staged=$3
backup=$4
marker=$5
opener=${6:-}
confirm=${7:-120}
others=${8:-30}
quit=${9:-600}

staged_parent=$(dirname -- "$staged")
backup_parent=$(dirname -- "$backup")
app_executable=$app/Contents/MacOS/StagoraApp

log() {
    printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1"
}

open_app() {
    if [ -n "$opener" ]; then
        "$opener" "$1" </dev/null
    else
        setsid "$1/Contents/MacOS/StagoraApp" </dev/null >/dev/null 2>&1 &
    fi
}

# A running copy is a process whose executable is the very file at the installed path; the test
# compares files, not text, so no name is ever read as a pattern and a link in the path is no
# disguise.
copy_running() {
    for executable in /proc/[0-9]*/exe; do
        if [ "$executable" -ef "$app_executable" ]; then
            return 0
        fi
    done
    return 1
}

polls=0
while kill -0 "$pid" 2>/dev/null; do
    if [ "$polls" -ge "$((quit * 5))" ]; then
        log "Stagora did not quit; the update was not installed"
        rm -rf -- "$staged_parent"
        exit 1
    fi
    polls=$((polls + 1))
    sleep 0.2
done

polls=0
while copy_running; do
    if [ "$polls" -ge "$((others * 5))" ]; then
        log "Stagora was opened again before the update could be installed; the update was not installed"
        rm -rf -- "$staged_parent"
        exit 1
    fi
    polls=$((polls + 1))
    sleep 0.2
done

if mkdir -p -- "$backup_parent"; then
    rm -rf -- "$backup"
fi

if ! mv -T -- "$app" "$backup"; then
    log "could not move the installed app"
    open_app "$app"
    exit 1
fi

if ! mv -T -- "$staged" "$app"; then
    log "could not place the new app; restoring"
    # A move across file systems that failed half-way leaves a partial copy in the app's place.
    rm -rf -- "$app"
    mv -T -- "$backup" "$app"
    open_app "$app"
    exit 1
fi

rmdir -- "$staged_parent" 2>/dev/null || true
rm -f -- "$marker"

log "installed; opening the new version"
open_app "$app"

waited=0
while [ ! -e "$marker" ]; do
    if [ "$waited" -ge "$confirm" ]; then
        if copy_running; then
            rm -rf -- "$backup"
            log "no launch confirmation yet; the new version keeps running"
            exit 0
        fi
        log "the new version did not start; restoring the previous one"
        rm -rf -- "$app.failed"
        if [ -d "$backup" ] && mv -T -- "$app" "$app.failed"; then
            if mv -T -- "$backup" "$app"; then
                rm -rf -- "$app.failed"
            else
                # Never leave the install folder without an app.
                mv -T -- "$app.failed" "$app"
            fi
        fi
        open_app "$app"
        exit 1
    fi
    waited=$((waited + 1))
    sleep 1
done

rm -rf -- "$backup"
log "the new version confirmed its launch"
exit 0
)SCRIPT";
    // The same string object is returned on every call; `start` writes it to disk.
    return text;
}

}  // namespace stagora
