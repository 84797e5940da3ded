# Compresses the page's files (src/ui) with Brotli at build time into a generated table that
# brelmanto_packed_assets() returns. Files that do not exist yet are left out; without
# src/ui/index.html a small stand-in page (cmake/placeholder_page) is embedded so the program still
# opens a page that talks to the native side. A new page module is added to this list (the page's
# tests check that the list and src/ui hold the same files).
set(BRELMANTO_PAGE_FILES
  camera-navigation.js style.css export-settings.js state.js combobox.js render-presets.js
  export-progress.js source-settings.js camera-axis.js index.html height-scaling.js
  lighting-controls.js
  camera.js control-builder.js control-drawing.js control-input.js dom.js error-dialog.js
  export-dialog.js latest-value-scheduler.js native-commands.js native-record.js overlays.js
  page-context.js preset-panel.js source-snapshot.js start.js status-display.js viewport-rect.js
  window-chrome.js
  main.js)

add_executable(brelmanto_pack_page ${CMAKE_SOURCE_DIR}/cmake/pack_page.cpp)
target_link_libraries(brelmanto_pack_page PRIVATE PkgConfig::BROTLI)

function(brelmanto_embed_page target)
  # Globbing makes the build notice files that appear in src/ui later.
  file(GLOB present CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/*.html ${CMAKE_SOURCE_DIR}/src/ui/*.css
       ${CMAKE_SOURCE_DIR}/src/ui/*.js)
  set(args "")
  set(deps "")
  set(have_index FALSE)
  if(${CMAKE_SOURCE_DIR}/src/ui/index.html IN_LIST present)
    set(have_index TRUE)
  endif()
  foreach(name IN LISTS BRELMANTO_PAGE_FILES)
    set(file ${CMAKE_SOURCE_DIR}/src/ui/${name})
    if(NOT file IN_LIST present)
      set(file "")
      if(NOT have_index AND name MATCHES "^(index\\.html|main\\.js|style\\.css)$")
        set(file ${CMAKE_SOURCE_DIR}/cmake/placeholder_page/${name})
      endif()
    endif()
    if(file)
      list(APPEND args "/${name}=${file}")
      list(APPEND deps ${file})
    endif()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND brelmanto_pack_page ${out} ${args}
    DEPENDS brelmanto_pack_page ${deps}
    COMMENT "Compressing the embedded page")
  target_sources(${target} PRIVATE ${out})
endfunction()
