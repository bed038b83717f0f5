cmake_minimum_required(VERSION 3.25)

# Fails when the connection's Schedule, the reading turns it holds or its
# transfer order includes, directly or through the project's own headers,
# anything with a lock, a thread, an atomic or a clock. They are a pure
# state machine that a checker runs through every order of events: a lock
# or a clock in them would make a decision depend on more than the events. Quoted includes are followed
# from the source root, or else from the including file's directory.
# Run by ctest with -DROOT=<source dir>.
set(roots
  sftpserver/connection/reading_turns.h
  sftpserver/connection/reading_turns.cpp
  sftpserver/connection/schedule.h
  sftpserver/connection/schedule.cpp
  sftpserver/connection/transfer_order.h
  sftpserver/connection/transfer_order.cpp)
set(forbidden
  <atomic> <barrier> <chrono> <condition_variable> <ctime> <future> <latch> <mutex>
  <pthread.h> <semaphore> <shared_mutex> <stop_token> <thread> <time.h>
  sftpserver/base/mutex.h)

# How `file` was reached from a root: "root -> header -> ... -> file".
function(chain_to file out)
  set(chain "${file}")
  while(DEFINED "included_by_${file}")
    set(file "${included_by_${file}}")
    set(chain "${file} -> ${chain}")
  endwhile()
  set(${out} "${chain}" PARENT_SCOPE)
endfunction()

set(pending ${roots})
set(seen "")
while(pending)
  list(POP_FRONT pending file)
  if(file IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${file}")
  if(NOT EXISTS "${ROOT}/${file}")
    message(FATAL_ERROR "${file} is missing")
  endif()
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]*[>\"]).*" "\\1" included "${line}")
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" header "${included}")
    if(included IN_LIST forbidden OR header IN_LIST forbidden)
      chain_to("${file}" chain)
      message(SEND_ERROR "${chain} includes ${included}")
    endif()
    if(header STREQUAL included)
      continue()  # a system header: not followed
    endif()
    get_filename_component(directory "${file}" DIRECTORY)
    if(EXISTS "${ROOT}/${header}")
      set(next "${header}")
    elseif(EXISTS "${ROOT}/${directory}/${header}")
      set(next "${directory}/${header}")
    else()
      message(FATAL_ERROR "${file} includes ${included}, which is not in the source tree")
    endif()
    if(NOT next IN_LIST seen AND NOT DEFINED "included_by_${next}")
      set("included_by_${next}" "${file}")
    endif()
    list(APPEND pending "${next}")
  endforeach()
endwhile()
