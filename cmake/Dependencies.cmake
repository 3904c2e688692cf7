# Every dependency comes from the distribution's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The hidraw backend, always as a shared library: tests preload a stand-in
# for it under the unchanged deliverables.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
if(KELVAD_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

if(NOT KELVAD_BUILD_PYTHON)
  return()
endif()

# Python 3.12: on PATH, or the one the machine's pyenv carries.
if(NOT KELVAD_PYTHON)
  find_program(_py312 python3.12)
  if(_py312)
    execute_process(COMMAND ${_py312} -c "import sys; print(sys.executable)"
                    OUTPUT_VARIABLE _py312_real OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _py312_rc ERROR_QUIET)
    if(_py312_rc EQUAL 0)
      set(KELVAD_PYTHON ${_py312_real})
    endif()
  endif()
  if(NOT KELVAD_PYTHON)
    execute_process(COMMAND pyenv prefix 3.12 OUTPUT_VARIABLE _pyenv_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _pyenv_rc ERROR_QUIET)
    if(_pyenv_rc EQUAL 0 AND EXISTS "${_pyenv_prefix}/bin/python3.12")
      set(KELVAD_PYTHON "${_pyenv_prefix}/bin/python3.12")
    endif()
  endif()
endif()
if(NOT KELVAD_PYTHON)
  message(FATAL_ERROR "Python 3.12 was not found: neither 'python3.12' on the PATH nor "
                      "'pyenv prefix 3.12' gives one. Install Python 3.12 (for example "
                      "'pyenv install 3.12') or pass -DKELVAD_PYTHON=/path/to/python3.12.")
endif()
set(KELVAD_PYTHON "${KELVAD_PYTHON}" CACHE FILEPATH "Python 3.12 interpreter" FORCE)
set(Python_EXECUTABLE "${KELVAD_PYTHON}")
find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG REQUIRED)
