#include "identity.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
    (void)argv;
    bool bare = argc == 1;
    const char* key_path = "tavo-server.key";
    auto key = norv_net::identity::load_or_create(key_path);
    if (!key) {
        tavo::main::fatal(std::string("--key ") + key_path + ": " + key.error().to_string(), bare);
        return 1;
    }
    tavo::main::log_line("tavo-server key " + norv_net::identity::public_hex(*key));
    return 0;
}
