# The keyword-spotting runtime: sherpa-onnx's C API and the onnxruntime it
# loads, both prebuilt in third_party/sherpa-onnx (fetched by scripts/setup).
# Programs that link it get both libraries copied beside them and RPATH
# $ORIGIN, so the bin folder runs anywhere.
set(KORVAT_SHERPA_DIR ${PROJECT_SOURCE_DIR}/third_party/sherpa-onnx)
set(KORVAT_SHERPA_LIBS
  ${KORVAT_SHERPA_DIR}/libsherpa-onnx-c-api.so
  ${KORVAT_SHERPA_DIR}/libonnxruntime.so)
foreach(_lib ${KORVAT_SHERPA_LIBS})
  if(NOT EXISTS ${_lib})
    message(FATAL_ERROR "${_lib} is missing: run scripts/setup to fetch the sherpa-onnx runtime")
  endif()
endforeach()

if(NOT TARGET sherpa_onnx::onnxruntime)
  add_library(sherpa_onnx::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(sherpa_onnx::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${KORVAT_SHERPA_DIR}/libonnxruntime.so
    IMPORTED_SONAME libonnxruntime.so)
  add_library(sherpa_onnx::c_api SHARED IMPORTED GLOBAL)
  set_target_properties(sherpa_onnx::c_api PROPERTIES
    IMPORTED_LOCATION ${KORVAT_SHERPA_DIR}/libsherpa-onnx-c-api.so
    IMPORTED_SONAME libsherpa-onnx-c-api.so
    INTERFACE_LINK_LIBRARIES sherpa_onnx::onnxruntime)
endif()

# korvat_sherpa_runtime(TARGET): keeps copies of both libraries beside TARGET
# (refreshed whenever the originals change) and makes TARGET look there.
function(korvat_sherpa_runtime target)
  set(_copies)
  foreach(_lib ${KORVAT_SHERPA_LIBS})
    get_filename_component(_name ${_lib} NAME)
    set(_copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_name})
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
      COMMAND ${CMAKE_COMMAND} -E copy ${_lib} ${_copy}
      DEPENDS ${_lib}
      COMMENT "Copying ${_name} beside ${target}"
      VERBATIM)
    list(APPEND _copies ${_copy})
  endforeach()
  add_custom_target(${target}_sherpa_runtime DEPENDS ${_copies})
  add_dependencies(${target} ${target}_sherpa_runtime)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
endfunction()
