# vocrin's command line, event stream, hotword list and audio intake.
find_package(nlohmann_json 3 REQUIRED)

add_library(vocrin_intake STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Hotwords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioIntake.cpp)
target_include_directories(vocrin_intake PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vocrin_intake PUBLIC platform_foundation platform_audio nlohmann_json::nlohmann_json)
