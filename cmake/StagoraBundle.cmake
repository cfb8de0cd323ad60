# Lays out build/Stagora.app in the bundle shape the programs expect:
#   Contents/MacOS/<the five programs>, Contents/Resources/..., Contents/Info.plist
# The development bundle carries the stand-in runtime and worker from testing/.
set(STAGORA_BUNDLE ${PROJECT_BINARY_DIR}/Stagora.app)
set(bundle_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGORA_BUNDLE}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGORA_BUNDLE}/Contents/Resources/Runtime/bin)
set(bundle_depends "")
foreach(program StagoraApp StagoraKaraokePresenter StagoraVideoRenderer StagoraFontExtractor StagoraAudioTool)
  if(TARGET ${program})
    list(APPEND bundle_depends ${program})
    list(APPEND bundle_commands
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}> ${STAGORA_BUNDLE}/Contents/MacOS/${program})
    if(NOT program STREQUAL "StagoraApp" AND NOT program STREQUAL "StagoraFontExtractor")
      list(APPEND bundle_commands
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}> ${STAGORA_BUNDLE}/Contents/Resources/Runtime/bin/${program})
    endif()
  endif()
endforeach()
# The presenter's web content extension lies in KaraokeWebExtension next to each copy of the
# presenter, where the presenter looks for it.
if(TARGET stagora-karaoke-web-extension AND TARGET StagoraKaraokePresenter)
  list(APPEND bundle_depends stagora-karaoke-web-extension)
  foreach(place MacOS Resources/Runtime/bin)
    list(APPEND bundle_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGORA_BUNDLE}/Contents/${place}/KaraokeWebExtension
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:stagora-karaoke-web-extension>
              ${STAGORA_BUNDLE}/Contents/${place}/KaraokeWebExtension/)
  endforeach()
endif()
# The update settings a released bundle carries. Without all four the application has no
# updater and no published module catalog, which is what the development bundle wants.
set(STAGORA_UPDATE_FEED_URL "" CACHE STRING "https address of the signed update feed (latest.json); empty: no updater")
set(STAGORA_UPDATE_CHANNEL "stable" CACHE STRING "Update channel: stable or beta")
set(STAGORA_UPDATE_KEY_ID "" CACHE STRING "Identifier of the key that signs the update feed")
set(STAGORA_UPDATE_PUBLIC_KEY "" CACHE STRING "Standard Base64 of the raw Ed25519 public key that verifies the update feed")
# What the updater demands of a staged release: the production flavour and the feed's release date.
set(STAGORA_BUILD_FLAVOR "development" CACHE STRING "Build flavour written to Info.plist (production for releases)")
set(STAGORA_RELEASED_AT "" CACHE STRING "Release date-time as the update feed publishes it; empty: left out")
# The download-link service that hands out module package addresses. Without it, module
# downloads fail at once as unavailable.
set(STAGORA_DOWNLOAD_LINK_SERVICE_URL "" CACHE STRING "https base address of the module download-link service; empty: left out")

function(stagora_plist_string out key value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out} "${${out}}  <key>${key}</key>\n  <string>${value}</string>\n" PARENT_SCOPE)
endfunction()

set(STAGORA_INFO_PLIST_KEYS "")
stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraBuildFlavor "${STAGORA_BUILD_FLAVOR}")
if(NOT STAGORA_RELEASED_AT STREQUAL "")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraReleasedAt "${STAGORA_RELEASED_AT}")
endif()
if(NOT STAGORA_DOWNLOAD_LINK_SERVICE_URL STREQUAL "")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraDownloadLinkServiceURL "${STAGORA_DOWNLOAD_LINK_SERVICE_URL}")
endif()
if(NOT STAGORA_UPDATE_FEED_URL STREQUAL "" AND NOT STAGORA_UPDATE_KEY_ID STREQUAL "" AND NOT STAGORA_UPDATE_PUBLIC_KEY STREQUAL "")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraUpdateFeedURL "${STAGORA_UPDATE_FEED_URL}")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraUpdateChannel "${STAGORA_UPDATE_CHANNEL}")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraUpdateKeyID "${STAGORA_UPDATE_KEY_ID}")
  stagora_plist_string(STAGORA_INFO_PLIST_KEYS StagoraUpdatePublicKey "${STAGORA_UPDATE_PUBLIC_KEY}")
elseif(NOT STAGORA_UPDATE_FEED_URL STREQUAL "" OR NOT STAGORA_UPDATE_KEY_ID STREQUAL "" OR NOT STAGORA_UPDATE_PUBLIC_KEY STREQUAL "")
  message(WARNING "STAGORA_UPDATE_FEED_URL, STAGORA_UPDATE_KEY_ID and STAGORA_UPDATE_PUBLIC_KEY go together; "
                  "with only some of them set the bundle has no updater")
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/bundle/Info.plist.in)
  configure_file(${PROJECT_SOURCE_DIR}/bundle/Info.plist.in ${STAGORA_BUNDLE}/Contents/Info.plist @ONLY)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/testing/lay-out-bundle)
  list(APPEND bundle_commands
    COMMAND ${PROJECT_SOURCE_DIR}/testing/lay-out-bundle ${STAGORA_BUNDLE})
endif()
add_custom_target(stagora-bundle ALL ${bundle_commands} DEPENDS ${bundle_depends} VERBATIM)
