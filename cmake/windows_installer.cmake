# The Windows installer, Quillmesh-Setup.exe beside the program in the build
# tree, made by NSIS (makensis) from packaging/windows/quillmesh.nsi. The
# packet driver's files are not in this repository: a release names the folder
# that holds WinDivert.dll and WinDivert64.sys in QM_DRIVER_DIR.

set(QM_DRIVER_DIR "" CACHE PATH "Folder with WinDivert.dll and WinDivert64.sys to ship in the installer (empty: none)")

# One makensis run: `setup` from `program_file`, with the driver of
# `driver_dir` when it is not empty; `deps` are what it is made from besides.
function(qm_makensis setup program_file icon driver_dir deps)
  set(script ${PROJECT_SOURCE_DIR}/packaging/windows/quillmesh.nsi)
  set(driver_define)
  set(driver_files)
  if(driver_dir)
    foreach(f WinDivert.dll WinDivert64.sys)
      list(APPEND driver_files ${driver_dir}/${f})
    endforeach()
    set(driver_define -DDRIVER_DIR=${driver_dir})
  endif()
  get_filename_component(name ${setup} NAME)
  add_custom_command(OUTPUT ${setup}
    COMMAND ${QM_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DPROGRAM=${program_file}
      -DICON=${icon} -DOUTFILE=${setup} ${driver_define} ${script}
    DEPENDS ${deps} ${script} ${icon} ${driver_files}
    COMMENT "Installer ${name}"
    VERBATIM)
endfunction()

function(qm_windows_installer program icon)
  find_program(QM_MAKENSIS makensis)
  if(NOT QM_MAKENSIS)
    message(WARNING "makensis not found (Debian package nsis): no installer")
    return()
  endif()
  if(QM_DRIVER_DIR)
    foreach(f WinDivert.dll WinDivert64.sys)
      if(NOT EXISTS ${QM_DRIVER_DIR}/${f})
        message(FATAL_ERROR "QM_DRIVER_DIR: no ${f} in ${QM_DRIVER_DIR}")
      endif()
    endforeach()
  endif()
  set(setup ${CMAKE_BINARY_DIR}/Quillmesh-Setup.exe)
  qm_makensis(${setup} $<TARGET_FILE:${program}> ${icon} "${QM_DRIVER_DIR}" ${program})
  add_custom_target(installer ALL DEPENDS ${setup})
  set_property(GLOBAL PROPERTY QM_INSTALLER_ICON ${icon})
endfunction()

# For the installer test: the same installer carrying `program` (a stand-in
# that notes how it was started) and a stand-in driver of two small files,
# so that updates over a driver in use and restarts can be tried under Wine.
function(qm_windows_test_installer program)
  get_property(icon GLOBAL PROPERTY QM_INSTALLER_ICON)
  if(NOT TARGET installer OR NOT icon)
    return()
  endif()
  set(driver ${CMAKE_BINARY_DIR}/test-driver)
  file(WRITE ${driver}/WinDivert.dll "stand-in driver library of the installer test, new\n")
  file(WRITE ${driver}/WinDivert64.sys "stand-in driver of the installer test, new\n")
  set(setup ${CMAKE_BINARY_DIR}/Quillmesh-Setup-test.exe)
  qm_makensis(${setup} $<TARGET_FILE:${program}> ${icon} ${driver} ${program})
  add_custom_target(test_installer ALL DEPENDS ${setup})
  add_dependencies(test_installer installer)
endfunction()
