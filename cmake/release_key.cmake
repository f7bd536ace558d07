# The release public key a build carries (korvan_release_key, empty for none),
# from KORVAN_RELEASE_PUBLIC_KEY (44 characters of Base64, as keygen prints
# them) or else KORVAN_RELEASE_PUBLIC_KEY_FILE (keygen's output). The tests'
# key (korvan_tests_key_file: its secret lies in the repository) is refused,
# and so is a text that is no key. Run alone (cmake -D... -P) it prints
# "key: " and the key, for its test.
set(korvan_release_key "${KORVAN_RELEASE_PUBLIC_KEY}")
# The zero key was once the default value of the cache entry: it counts as none.
if(korvan_release_key STREQUAL "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
  set(korvan_release_key "")
endif()
if(korvan_release_key STREQUAL "" AND NOT "${KORVAN_RELEASE_PUBLIC_KEY_FILE}" STREQUAL "")
  if(NOT EXISTS "${KORVAN_RELEASE_PUBLIC_KEY_FILE}")
    message(FATAL_ERROR "KORVAN_RELEASE_PUBLIC_KEY_FILE: no file ${KORVAN_RELEASE_PUBLIC_KEY_FILE}")
  endif()
  file(READ "${KORVAN_RELEASE_PUBLIC_KEY_FILE}" korvan_release_key)
  string(STRIP "${korvan_release_key}" korvan_release_key)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVAN_RELEASE_PUBLIC_KEY_FILE}")
  endif()
endif()
file(READ "${korvan_tests_key_file}" korvan_tests_key)
string(STRIP "${korvan_tests_key}" korvan_tests_key)
if(korvan_release_key STREQUAL korvan_tests_key)
  message(FATAL_ERROR "That is the tests' release key: its secret lies in this repository, so no build may "
                      "trust it. Make your own with korvan-updater keygen (see the README, \"Publishing a release\")")
endif()
if(NOT korvan_release_key STREQUAL "")
  string(LENGTH "${korvan_release_key}" korvan_key_length)
  if(NOT korvan_key_length EQUAL 44 OR NOT korvan_release_key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "The release public key must be 44 characters of standard Base64, as keygen prints it")
  endif()
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  message("key: ${korvan_release_key}")
endif()
