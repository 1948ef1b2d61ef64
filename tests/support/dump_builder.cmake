# orvane-dump-builder: builds dump images from their formats, for the tests
# and for the pack-title tool. Included from here and from tools/, whichever
# comes first defines it.
if(NOT TARGET orvane-dump-builder)
  file(GLOB orvane_dump_builder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/dump/*.cpp)
  add_library(orvane-dump-builder STATIC ${orvane_dump_builder_sources})
  target_include_directories(orvane-dump-builder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
  target_compile_options(orvane-dump-builder PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(orvane-dump-builder PUBLIC platform)
endif()
