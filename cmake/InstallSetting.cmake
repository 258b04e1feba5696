# Run by `cmake --install` for each settings file a deployment edits (see rnb_install_setting in
# RnbBuild.cmake). rnb_setting_src: the shipped file; rnb_setting_dir: the installation
# directory; rnb_setting_name: the installed name. The file is installed where none exists; an
# existing one is the deployment's and stays as it is, and the shipped default goes beside it as
# NAME.default when the two differ, so that an upgrade never resets a deployment's values. A
# NAME.default of an earlier install goes once the file is the shipped one (installed or found
# equal): it would hold an older release's defaults beside it.
set(rnb_setting_dst "$ENV{DESTDIR}${rnb_setting_dir}/${rnb_setting_name}")
set(rnb_setting_old_default "${rnb_setting_dst}.default")
if(EXISTS "${rnb_setting_dst}" OR IS_SYMLINK "${rnb_setting_dst}")
  file(SHA256 "${rnb_setting_src}" rnb_shipped_sum)
  file(SHA256 "${rnb_setting_dst}" rnb_kept_sum)
  if(rnb_shipped_sum STREQUAL rnb_kept_sum)
    message(STATUS "Up-to-date: ${rnb_setting_dst}")
    file(REMOVE "${rnb_setting_old_default}")
  else()
    message(STATUS "Kept (the deployment's settings): ${rnb_setting_dst}")
    file(INSTALL DESTINATION "${rnb_setting_dir}" TYPE FILE RENAME "${rnb_setting_name}.default"
         FILES "${rnb_setting_src}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
else()
  file(REMOVE "${rnb_setting_old_default}")
  file(INSTALL DESTINATION "${rnb_setting_dir}" TYPE FILE RENAME "${rnb_setting_name}"
       FILES "${rnb_setting_src}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
