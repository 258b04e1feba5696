# Run by `cmake --install` before any file is installed (see rnb_install_folders in
# RnbBuild.cmake). rnb_folders_dir: the installation directory; rnb_folders_app: the application's
# own folder, a folder of its path. Every user runs the installed programs and loads the
# libraries, so every folder of the path that this project makes is set to 0755, whatever the
# installer's umask and whatever an earlier install left (one under umask 077 made them 0700):
#   - a missing folder of the path: this install makes it;
#   - the application's own folder and those below it: its alone;
#   - a folder between the path's first one and the application's folder (/opt/apps): the
#     project's when it holds nothing but the path's next folder, that is, it was made for this
#     application (by an earlier install of it). One that holds other applications' folders too is
#     shared with them, and one that is a link was set up by the machine's owner: left as they are.
# The path's first folder (/opt) is the system's and is never changed. A folder left as it is
# that other users cannot enter is named in the install's output: the programs and libraries
# below it are out of their reach.
string(REPLACE "/" ";" rnb_folders_parts "${rnb_folders_dir}")
set(rnb_folder "")
set(rnb_folder_first TRUE)
foreach(rnb_part IN LISTS rnb_folders_parts)
  if(rnb_part STREQUAL "")
    continue()
  endif()
  string(APPEND rnb_folder "/${rnb_part}")
  set(rnb_here "$ENV{DESTDIR}${rnb_folder}")
  set(rnb_ours FALSE)
  string(FIND "${rnb_folder}/" "${rnb_folders_app}/" rnb_in_app)
  if(NOT IS_DIRECTORY "${rnb_here}")
    file(MAKE_DIRECTORY "${rnb_here}")
    set(rnb_ours TRUE)
  elseif(rnb_in_app EQUAL 0)
    set(rnb_ours TRUE)
  elseif(NOT rnb_folder_first AND NOT IS_SYMLINK "${rnb_here}")
    # The path's next folder below it: the only entry of a folder made for this application.
    file(GLOB rnb_entries LIST_DIRECTORIES true "${rnb_here}/*" "${rnb_here}/.*")
    string(LENGTH "${rnb_folder}" rnb_length)
    string(SUBSTRING "${rnb_folders_dir}" ${rnb_length} -1 rnb_below)
    string(REGEX MATCH "^/[^/]+" rnb_next "${rnb_below}")
    if(rnb_entries STREQUAL "${rnb_here}${rnb_next}")
      set(rnb_ours TRUE)
    endif()
  endif()
  if(rnb_ours)
    file(CHMOD "${rnb_here}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    execute_process(COMMAND stat -L -c %A "${rnb_here}" OUTPUT_VARIABLE rnb_mode
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rnb_mode MATCHES "[xt]$")
      message(STATUS "Left as it is (not this installation's folder), closed to other users: "
                     "${rnb_here}")
    endif()
  endif()
  set(rnb_folder_first FALSE)
endforeach()
