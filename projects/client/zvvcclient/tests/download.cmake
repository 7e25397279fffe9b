# Tests of the plug-in file download. The build makes two key pairs (a trusted publisher and
# another one) and a fake plug-in signed with the trusted key.
if(ZV_BUILD_TESTS)
  find_package(tomlplusplus REQUIRED)
  find_package(BZip2 REQUIRED)
  pkg_check_modules(ZVDL_LZ4 REQUIRED IMPORTED_TARGET liblz4)

  set(zvdl_keys ${CMAKE_CURRENT_BINARY_DIR}/downloadkeys)
  set(zvdl_sign $<TARGET_FILE:zvplugin_sign>)
  if(ZV_SANITIZE MATCHES "thread")
    set(zvdl_sign sh ${CMAKE_CURRENT_LIST_DIR}/no_aslr.sh $<TARGET_FILE:zvplugin_sign>)
  endif()
  add_custom_command(OUTPUT ${zvdl_keys}/trusted.sk ${zvdl_keys}/PluginSigningKeys.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${zvdl_keys}
    COMMAND ${zvdl_sign} keygen ${zvdl_keys}/trusted.sk ${zvdl_keys}/PluginSigningKeys.txt "test publisher"
    DEPENDS zvplugin_sign
    COMMENT "Test key pair of the trusted plug-in publisher")
  add_custom_command(OUTPUT ${zvdl_keys}/other.sk ${zvdl_keys}/other.keys
    COMMAND ${CMAKE_COMMAND} -E make_directory ${zvdl_keys}
    COMMAND ${zvdl_sign} keygen ${zvdl_keys}/other.sk ${zvdl_keys}/other.keys "other publisher"
    DEPENDS zvplugin_sign
    COMMENT "Test key pair of another publisher")
  add_custom_command(OUTPUT ${zvdl_keys}/libzvvc_signed_ok.dylib
    COMMAND ${zvdl_sign} sign ${zvdl_keys}/trusted.sk 7.10.2.100 $<TARGET_FILE:zvvc_fake_ok>
      ${zvdl_keys}/libzvvc_signed_ok.dylib
    DEPENDS zvplugin_sign zvvc_fake_ok ${zvdl_keys}/trusted.sk
    COMMENT "Signing the fake plug-in")
  add_custom_target(zvvc_download_keys DEPENDS
    ${zvdl_keys}/trusted.sk ${zvdl_keys}/PluginSigningKeys.txt ${zvdl_keys}/other.sk ${zvdl_keys}/other.keys
    ${zvdl_keys}/libzvvc_signed_ok.dylib)

  # A build whose system plug-in folder lies in the build tree trusts the test publisher there,
  # as an install trusts ZV_PLUGIN_SIGNING_KEYS: the hosts' tests sign what they register with
  # its key (zv_signs_plugins).
  string(FIND "${ZV_SYSTEM_PLUGIN_FULL_DIR}" "${CMAKE_BINARY_DIR}/" zvdl_at)
  if(zvdl_at EQUAL 0)
    add_custom_command(OUTPUT ${ZV_SYSTEM_PLUGIN_FULL_DIR}PluginSigningKeys.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZV_SYSTEM_PLUGIN_FULL_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${zvdl_keys}/PluginSigningKeys.txt ${ZV_SYSTEM_PLUGIN_FULL_DIR}PluginSigningKeys.txt
      DEPENDS ${zvdl_keys}/PluginSigningKeys.txt
      COMMENT "The test publisher's key, trusted in the build tree's system plug-in folder")
    add_custom_target(zvvc_system_keys ALL DEPENDS ${ZV_SYSTEM_PLUGIN_FULL_DIR}PluginSigningKeys.txt)
    set_property(GLOBAL PROPERTY ZV_TEST_PLUGIN_SIGNING_KEY ${zvdl_keys}/trusted.sk)
  endif()

  zv_test(zvvcclient_download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
    LIBS zvvcclient tomlplusplus::tomlplusplus PkgConfig::SODIUM PkgConfig::ZVDL_LZ4 BZip2::BZip2 ${CMAKE_DL_LIBS})
  set_target_properties(zvvcclient_download_test PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(zvvcclient_download_test PRIVATE
    FAKE_PLUGIN_OK="$<TARGET_FILE:zvvc_fake_ok>"
    ZVDL_KEYS_DIR="${zvdl_keys}"
    ZVDL_SIGNED_OK="${zvdl_keys}/libzvvc_signed_ok.dylib"
    ZVDL_SIGN_TOOL="$<TARGET_FILE:zvplugin_sign>")
  add_dependencies(zvvcclient_download_test zvvc_download_keys zvvc_fake_ok)
endif()
