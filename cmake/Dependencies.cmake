# Outside libraries, all from Debian's packages (scripts/setup.sh installs them).
# Each becomes an INTERFACE target so that components name what they use.

find_package(Threads REQUIRED)

# wxWidgets 3.2: only wxBase (wxString, wxEntryStart, wxThread::Sleep, wxFileConfig).
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
add_library(sph_wxbase INTERFACE)
target_include_directories(sph_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(sph_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(sph_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(sph_wxbase INTERFACE ${wxWidgets_LIBRARIES} Threads::Threads)

# TinyXML 2.6 (libtinyxml-dev), built by Debian with TIXML_USE_STL.
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(sph_tinyxml INTERFACE)
target_include_directories(sph_tinyxml SYSTEM INTERFACE ${TINYXML_INCLUDE_DIR})
target_compile_definitions(sph_tinyxml INTERFACE TIXML_USE_STL)
target_link_libraries(sph_tinyxml INTERFACE ${TINYXML_LIBRARY})

find_package(CURL REQUIRED)

find_package(GTest 1.12 REQUIRED)
# Our own test programs use gtest_main; the product runners bring their own main.
add_library(sph_gtest_main INTERFACE)
target_link_libraries(sph_gtest_main INTERFACE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
