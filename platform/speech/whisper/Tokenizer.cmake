# The Whisper tokenizer and the table of the models' languages: no
# dependency beyond the JSON reader, so tests and fuzz targets take them alone.
add_library(platform_whisper_tokenizer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Languages.cpp)
target_include_directories(platform_whisper_tokenizer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_whisper_tokenizer PUBLIC nlohmann_json::nlohmann_json)
