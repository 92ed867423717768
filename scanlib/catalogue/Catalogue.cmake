# Generates the per-type C++ of the packet catalogue into the build's include
# folder whenever the table or the generator changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_cat_dir ${CMAKE_CURRENT_LIST_DIR})
set(_cat_out ${PROJECT_BINARY_DIR}/include/scanlib)
set(KELVOX_CATALOGUE_OUTPUTS
  ${_cat_out}/pkttypes.hpp ${_cat_out}/pktviews.hpp ${_cat_out}/pkttables.inc)
# The text writers of the types with a payload, spread over a few units.
set(KELVOX_TEXT_UNITS
  ${PROJECT_BINARY_DIR}/catalogue/pkttext_0.cpp ${PROJECT_BINARY_DIR}/catalogue/pkttext_1.cpp
  ${PROJECT_BINARY_DIR}/catalogue/pkttext_2.cpp ${PROJECT_BINARY_DIR}/catalogue/pkttext_3.cpp)
list(APPEND KELVOX_CATALOGUE_OUTPUTS ${KELVOX_TEXT_UNITS})
# The text readers, likewise; they belong to the metapatch module.
set(KELVOX_READER_UNITS
  ${PROJECT_BINARY_DIR}/catalogue/pktread_0.cpp ${PROJECT_BINARY_DIR}/catalogue/pktread_1.cpp
  ${PROJECT_BINARY_DIR}/catalogue/pktread_2.cpp ${PROJECT_BINARY_DIR}/catalogue/pktread_3.cpp)
set(_cat_all_outputs ${KELVOX_CATALOGUE_OUTPUTS} ${KELVOX_READER_UNITS})
add_custom_command(
  OUTPUT ${_cat_all_outputs}
  COMMAND Python3::Interpreter ${_cat_dir}/gen_catalogue.py ${_cat_dir}/packets.tsv
          ${PROJECT_BINARY_DIR}/include
  DEPENDS ${_cat_dir}/gen_catalogue.py ${_cat_dir}/packets.tsv
  COMMENT "Generating the packet catalogue"
  VERBATIM)
add_custom_target(kelvox_pktcatalogue DEPENDS ${_cat_all_outputs})
