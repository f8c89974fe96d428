// Floor for the bridge's start-up: start libcurl, answer one line, exit.
#include <curl/curl.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    std::string line;
    std::getline(std::cin, line);
    std::puts(R"({"id":1,"ok":true,"result":{"activated":false,"version":"0.4.0"}})");
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    return 0;
}
