# The installed package must work for a program outside the tree.
add_test(NAME installed_package_consumer
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/run.sh ${CMAKE_BINARY_DIR})
set_tests_properties(installed_package_consumer PROPERTIES LABELS install TIMEOUT 600)

# The soak test also carries the label "soak"; its discovered tests exist only
# when ctest runs, so the label is added by a file ctest reads after them.
# Length: SOAK_SECONDS (short by default; scripts/soak runs it long).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/soak_labels.cmake
  "set_tests_properties(Soak.ClientsAndChurnOverTcp PROPERTIES LABELS \"concurrency;soak\" TIMEOUT 3600)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/soak_labels.cmake)
