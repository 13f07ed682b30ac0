// Without libcurl every forwarded call fails as libcurl reports failure, and
// nothing ends the program: the HTTP clients then refuse their requests.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>

TEST(LazyCurl, WithoutTheLibraryEveryCallFailsCleanly) {
  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_multi_init(), nullptr);
  EXPECT_EQ(curl_share_init(), nullptr);
  EXPECT_EQ(curl_slist_append(nullptr, "Accept: */*"), nullptr);

  // Each kind of option argument, on a handle that could not be made.
  CURL* none = nullptr;
  EXPECT_EQ(curl_easy_setopt(none, CURLOPT_NOSIGNAL, 1L), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(none, CURLOPT_URL, "https://127.0.0.1/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(none, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(5)), CURLE_FAILED_INIT);
  long status = 7;
  EXPECT_EQ(curl_easy_getinfo(none, CURLINFO_RESPONSE_CODE, &status), CURLE_FAILED_INIT);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(curl_easy_perform(none), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_pause(none, CURLPAUSE_CONT), CURLE_FAILED_INIT);
  EXPECT_GT(std::strlen(curl_easy_strerror(CURLE_COULDNT_CONNECT)), 0u);

  CURLM* multi = nullptr;
  int running = 0, queued = 3;
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr), CURLM_INTERNAL_ERROR);
  EXPECT_EQ(curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running), CURLM_INTERNAL_ERROR);
  EXPECT_EQ(curl_multi_assign(multi, 3, nullptr), CURLM_INTERNAL_ERROR);
  EXPECT_EQ(curl_multi_info_read(multi, &queued), nullptr);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(curl_share_setopt(nullptr, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_NOT_BUILT_IN);

  // Releasing what was never made is a no-op.
  curl_easy_cleanup(none);
  curl_easy_reset(none);
  curl_slist_free_all(nullptr);
  curl_free(nullptr);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_INTERNAL_ERROR);
  EXPECT_EQ(curl_share_cleanup(nullptr), CURLSHE_INVALID);
}
