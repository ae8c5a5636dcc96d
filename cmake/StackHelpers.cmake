# The end-to-end stack helpers (tests/e2e/stack.cpp) in a program of their own: the paths of
# every program of the stack compiled in, and the stack built before it. Used by the end-to-end
# tests, the stack benchmark and the soak run.
function(ombrix_use_stack_helpers target)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/stack.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(${target} PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_definitions(${target} PRIVATE
    OMBRIX_MODEM_SIM_BIN="$<TARGET_FILE:ombrix-modem-sim>"
    OMBRIX_MODEMCTL_BIN="$<TARGET_FILE:modemctl>"
    OMBRIX_INIT_BIN="$<TARGET_FILE:ombrix-init>"
    OMBRIX_RILD_BIN="$<TARGET_FILE:rild>"
    OMBRIX_RIL_LIB="$<TARGET_FILE:ombrix-ril>"
    RILC_BIN="$<TARGET_FILE:rilc>"
    GETPROP_BIN="$<TARGET_FILE:getprop>"
    SETPROP_BIN="$<TARGET_FILE:setprop>"
    PPPD_GPRS_BIN="$<TARGET_FILE:pppd_gprs>")
  add_dependencies(${target} ombrix-modem-sim modemctl ombrix-init rild ombrix-ril rilc getprop setprop pppd_gprs)
  if(TARGET ombrix-phone)
    target_compile_definitions(${target} PRIVATE OMBRIX_PHONE_BIN="$<TARGET_FILE:ombrix-phone>")
    add_dependencies(${target} ombrix-phone)
  endif()
  # GCC 12 misreports std::function members inside libstdc++'s <regex> (the helpers' log
  # matching) as maybe uninitialised.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
