# Go programs of the test tree, built offline from Debian's Go sources
# (/usr/share/gocode, no module download):
#
#   koru_go_program(NAME koru_mux_server SOURCE_DIR tests/support/mux_server
#                   [FOR koru_proxy_tests DEFINE KORU_MUX_SERVER])
#
# makes the target NAME whose program is ${CMAKE_CURRENT_BINARY_DIR}/go/NAME and
# sets KORU_GO_PROGRAM_<NAME> (global) to that path; FOR's test binary is
# built after it and gets DEFINE="<that path>". Without a Go compiler
# nothing is made and the path is left empty: the tests that need the program
# then skip, or fail under CI=true.
find_program(KORU_GO go)
function(koru_go_program)
  cmake_parse_arguments(ARG "" "NAME;SOURCE_DIR;FOR;DEFINE" "" ${ARGN})
  if(NOT KORU_GO)
    message(STATUS "${ARG_NAME}: no Go compiler, not built")
    set_property(GLOBAL PROPERTY KORU_GO_PROGRAM_${ARG_NAME} "")
    if(ARG_FOR AND TARGET ${ARG_FOR})
      target_compile_definitions(${ARG_FOR} PRIVATE ${ARG_DEFINE}="")
    endif()
    return()
  endif()
  get_filename_component(src ${ARG_SOURCE_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB go_sources CONFIGURE_DEPENDS ${src}/*.go)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/go/${ARG_NAME})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off
            GOCACHE=${CMAKE_BINARY_DIR}/gocache GOFLAGS=-buildvcs=false
            ${KORU_GO} build -trimpath -o ${out} .
    WORKING_DIRECTORY ${src}
    DEPENDS ${go_sources}
    COMMENT "Building Go program ${ARG_NAME}"
    VERBATIM)
  add_custom_target(${ARG_NAME} DEPENDS ${out})
  set_property(GLOBAL PROPERTY KORU_GO_PROGRAM_${ARG_NAME} ${out})
  if(ARG_FOR AND TARGET ${ARG_FOR})
    add_dependencies(${ARG_FOR} ${ARG_NAME})
    target_compile_definitions(${ARG_FOR} PRIVATE ${ARG_DEFINE}="${out}")
  endif()
endfunction()
