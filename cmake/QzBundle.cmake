# qz_add_bundle(<target> NAME <Name> IDENTIFIER <id> [OUTPUT_DIR <dir>] [INFO <key> <value>...]
#               [INFO_XML <entries>...] [RESOURCES <files or folders>...])
# Lays out a runnable bundle "<dir>/<Name>.app" (default dir: the build's "bundles" folder):
# Contents/Info.plist with CFBundleIdentifier, CFBundleName, CFBundleExecutable, the extra
# string entries and the INFO_XML fragments as they stand (entries of other kinds: arrays,
# dictionaries, booleans), the target's program in Contents/bin, and the resources in
# Contents/Resources. The tree is refreshed on every build of the target.
function(qz_add_bundle target)
  cmake_parse_arguments(ARG "" "NAME;IDENTIFIER;OUTPUT_DIR" "INFO;INFO_XML;RESOURCES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "qz_add_bundle(${target}) needs NAME and IDENTIFIER")
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${PROJECT_BINARY_DIR}/bundles)
  endif()
  set(bundle ${ARG_OUTPUT_DIR}/${ARG_NAME}.app)
  set(entries "")
  set(pairs CFBundleIdentifier ${ARG_IDENTIFIER} CFBundleName ${ARG_NAME}
            CFBundleExecutable $<TARGET_FILE_NAME:${target}> ${ARG_INFO})
  list(LENGTH pairs count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} key)
    list(GET pairs ${j} value)
    string(APPEND entries "\t<key>${key}</key>\n\t<string>${value}</string>\n")
  endforeach()
  foreach(fragment ${ARG_INFO_XML})
    string(APPEND entries "\t${fragment}\n")
  endforeach()
  file(GENERATE OUTPUT ${bundle}/Contents/Info.plist CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
${entries}</dict>
</plist>
")
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}/Contents/bin ${bundle}/Contents/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${bundle}/Contents/bin/)
  foreach(resource ${ARG_RESOURCES})
    if(IS_DIRECTORY ${resource})
      get_filename_component(leaf ${resource} NAME)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${resource}
           ${bundle}/Contents/Resources/${leaf})
    else()
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${resource}
           ${bundle}/Contents/Resources/)
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
  set_property(TARGET ${target} PROPERTY QZ_BUNDLE_PATH ${bundle})
endfunction()
