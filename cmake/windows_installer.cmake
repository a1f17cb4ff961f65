# The Windows installer, Quillmesh-Setup.exe beside the program in the build
# tree, made by NSIS (makensis) from packaging/windows/quillmesh.nsi. The
# packet driver's files are not in this repository: a release names the folder
# that holds WinDivert.dll and WinDivert64.sys in QM_DRIVER_DIR.

set(QM_DRIVER_DIR "" CACHE PATH "Folder with WinDivert.dll and WinDivert64.sys to ship in the installer (empty: none)")

function(qm_windows_installer program icon)
  find_program(QM_MAKENSIS makensis)
  if(NOT QM_MAKENSIS)
    message(WARNING "makensis not found (Debian package nsis): no installer")
    return()
  endif()
  set(script ${PROJECT_SOURCE_DIR}/packaging/windows/quillmesh.nsi)
  set(setup ${CMAKE_BINARY_DIR}/Quillmesh-Setup.exe)
  set(driver_define)
  set(driver_files)
  if(QM_DRIVER_DIR)
    foreach(f WinDivert.dll WinDivert64.sys)
      if(NOT EXISTS ${QM_DRIVER_DIR}/${f})
        message(FATAL_ERROR "QM_DRIVER_DIR: no ${f} in ${QM_DRIVER_DIR}")
      endif()
      list(APPEND driver_files ${QM_DRIVER_DIR}/${f})
    endforeach()
    set(driver_define -DDRIVER_DIR=${QM_DRIVER_DIR})
  endif()
  add_custom_command(OUTPUT ${setup}
    COMMAND ${QM_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DPROGRAM=$<TARGET_FILE:${program}>
      -DICON=${icon} -DOUTFILE=${setup} ${driver_define} ${script}
    DEPENDS ${program} ${script} ${icon} ${driver_files}
    COMMENT "Installer Quillmesh-Setup.exe"
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${setup})
endfunction()
