#pragma once
// The scripted hub (hub_server.py) running on a port of its own with the
// files and behaviours a test gives it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/hub/HubTestFiles.h"

namespace hubtest {

class ScriptedHub {
public:
    // files: {"org/name": {"path": content}}.
    ScriptedHub(const fs::path& folder, const nlohmann::json& scenario,
                const std::map<std::string, std::map<std::string, std::string>>& files)
        : root_(folder / "hub-files"), log_(folder / "hub-requests.jsonl") {
        for (const auto& [repo, contents] : files)
            for (const auto& [path, content] : contents) writeFile(root_ / repo / path, content);
        fs::create_directories(root_);
        const fs::path scenarioPath = folder / "hub-scenario.json";
        writeFile(scenarioPath, scenario.dump());
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp(PYTHON3, PYTHON3, HUB_SERVER, root_.c_str(), scenarioPath.c_str(), log_.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the scripted hub did not start");
    }
    ~ScriptedHub() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ScriptedHub(const ScriptedHub&) = delete;
    ScriptedHub& operator=(const ScriptedHub&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // The requests so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& pathPart) const {
        std::vector<nlohmann::json> out;
        for (auto& r : requests())
            if (r["method"] == method && r["path"].get<std::string>().find(pathPart) != std::string::npos)
                out.push_back(r);
        return out;
    }

private:
    fs::path root_;
    fs::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace hubtest
