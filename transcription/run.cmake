# The transcription run, result reporting and the program. The program's
# sources are built once; the real `vocrin` links the recognizer-backed speech
# layer, test executables may link the scripted one instead.
add_library(vocrin_run STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TranscriptionRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReportResults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Vocrin.cpp)
target_include_directories(vocrin_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vocrin_run PUBLIC vocrin_intake platform_speech_common Threads::Threads)

add_executable(vocrin ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vocrin PRIVATE vocrin_run platform_speech)
