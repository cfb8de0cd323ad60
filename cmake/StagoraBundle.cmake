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
if(EXISTS ${PROJECT_SOURCE_DIR}/bundle/Info.plist.in)
  configure_file(${PROJECT_SOURCE_DIR}/bundle/Info.plist.in ${STAGORA_BUNDLE}/Contents/Info.plist @ONLY)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/testing/lay-out-bundle)
  list(APPEND bundle_commands
    COMMAND ${PROJECT_SOURCE_DIR}/testing/lay-out-bundle ${STAGORA_BUNDLE})
endif()
add_custom_target(stagora-bundle ALL ${bundle_commands} DEPENDS ${bundle_depends} VERBATIM)
