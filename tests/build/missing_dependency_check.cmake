# Configures the project once for each library it needs, with that library hidden:
# the configuration must stop and name the Debian package that provides it.
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -DGENERATOR=<generator>
#         -DCOMPILER=<c++ compiler> -P missing_dependency_check.cmake
set(cases "GTest=libgtest-dev" "nlohmann_json=nlohmann-json3-dev"
          "tomlplusplus=libtomlplusplus-dev" "benchmark=libbenchmark-dev")
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 package)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${dir}" -G "${GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${COMPILER}" -DQB_TESTS=ON -DQB_BENCH=ON -DQB_DOS=OFF
            "-DCMAKE_DISABLE_FIND_PACKAGE_${name}=ON"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  file(REMOVE_RECURSE "${dir}")
  # CMake wraps and indents the message: compare it with the blanks folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
  if(status EQUAL 0)
    message(FATAL_ERROR "the configuration went on without ${name}")
  endif()
  string(FIND "${errors}" "${name} not found: install the Debian package ${package}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "without ${name}, the configuration does not name ${package}:\n${errors}")
  endif()
endforeach()
