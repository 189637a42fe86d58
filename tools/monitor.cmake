# The reference monitor of the monitor channel.
add_executable(quorix-monitor ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp)
target_link_libraries(quorix-monitor PRIVATE support)
target_compile_definitions(quorix-monitor PRIVATE SSODIR_VERSION="${PROJECT_VERSION}")
target_compile_options(quorix-monitor PRIVATE ${SSODIR_NO_EXCEPTIONS})
