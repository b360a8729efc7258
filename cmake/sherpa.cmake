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

# korvat_sherpa_runtime(TARGET): copies both libraries beside TARGET after
# each build and makes TARGET look for them there.
function(korvat_sherpa_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVAT_SHERPA_LIBS} $<TARGET_FILE_DIR:${target}>
    COMMENT "Copying the sherpa-onnx runtime beside ${target}"
    VERBATIM)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
endfunction()
