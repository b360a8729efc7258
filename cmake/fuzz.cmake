# Fuzz targets: one per reader of outside input. Each *_fuzz.cc defines
# LLVMFuzzerTestOneInput and keeps a seed corpus in tests/fuzz/<name>.
#
# With KORVAT_FUZZ (clang), <name> is a libFuzzer program in build/fuzz, and
# every library is built with coverage instrumentation (see CMakeLists.txt);
# scripts/fuzz runs them. Otherwise <name>_replay feeds each committed input
# to the same function through tests/fuzz/replay_main.cc, and CTest runs it,
# so an input that once failed keeps being tried by every build.
function(korvat_fuzz_target name source)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  set(_corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/${name})
  if(KORVAT_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${K_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY KORVAT_FUZZ_TARGETS ${name})
  else()
    add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${K_DEPS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${_corpus})
  endif()
endfunction()

set(_src ${PROJECT_SOURCE_DIR})
korvat_fuzz_target(json_fuzz ${_src}/core/json/json_fuzz.cc DEPS korvat_core)
korvat_fuzz_target(slug_fuzz ${_src}/core/lanes/slug_fuzz.cc DEPS korvat_lanes)
korvat_fuzz_target(watch_fuzz ${_src}/core/files/watch/watch_fuzz.cc DEPS korvat_files_watch)
korvat_fuzz_target(rpc_params_fuzz ${_src}/host/rpc_params_fuzz.cc DEPS korvat_host_lib)
korvat_fuzz_target(status_fuzz ${_src}/host/status_fuzz.cc DEPS korvat_host_lib)
korvat_fuzz_target(gitops_parse_fuzz ${_src}/host/gitops_parse_fuzz.cc DEPS korvat_host_lib)
korvat_fuzz_target(args_fuzz ${_src}/tasks/mcp/args_fuzz.cc DEPS korvat_tasks_mcp)
korvat_fuzz_target(codec_fuzz ${_src}/tasks/store/codec_fuzz.cc DEPS korvat_tasks_store)
korvat_fuzz_target(claims_fuzz ${_src}/tasks/store/claims_fuzz.cc DEPS korvat_tasks_store)
korvat_fuzz_target(hook_fuzz ${_src}/engines/hook_fuzz.cc DEPS korvat_hook_lib korvat_host_lib)
korvat_fuzz_target(run_fuzz ${_src}/engines/run_fuzz.cc DEPS korvat_hook_lib)
korvat_fuzz_target(frames_fuzz ${_src}/wake/frames_fuzz.cc DEPS korvat_wake_lib)
korvat_fuzz_target(onnx_fuzz ${_src}/wake/onnx_fuzz.cc DEPS korvat_wake_lib)

# `cmake --build <dir> --target fuzz` builds them all.
get_property(_fuzz_targets GLOBAL PROPERTY KORVAT_FUZZ_TARGETS)
if(_fuzz_targets)
  add_custom_target(fuzz DEPENDS ${_fuzz_targets})
endif()
