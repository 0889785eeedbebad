# The installed package must work for a program outside the tree.
add_test(NAME installed_package_consumer
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/run.sh ${CMAKE_BINARY_DIR})
set_tests_properties(installed_package_consumer PROPERTIES LABELS install TIMEOUT 600)
