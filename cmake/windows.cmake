# The Windows build (cmake/mingw64.cmake): quillbar.exe, statically linked.
add_executable(quillbar app/win_main.cc)
target_link_libraries(quillbar PRIVATE quillbar_app)
target_link_options(quillbar PRIVATE -static -Wl,--gc-sections -Wl,-O1)
