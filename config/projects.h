#pragma once
#include <QString>
#include <QStringList>
#include <vector>

struct Project {
    QString id;
    QString name;
    QString window_title;
    QString resources_path;
    QString icon;
    QString executable_name;
    QString lock_file;
    QString log_file;
    QString patch_base_url;
    // Base URLs serving copies of the patch server's release (the build's setting).
    QStringList mirror_urls;
    QString patch_list_file;
    QString game_binary;
    QString config_binary;
    QString pack_extension;
    QString index_extension;
    bool multi_language = false;
    QStringList languages;
    QStringList language_icons;
    // Ed25519 public keys (hex) that releases must be signed with; empty when none. The next key
    // is the one the operator moves to: a release signed by either is accepted.
    QString update_key;
    QString update_key_next;
};

// Table order matters: the first project whose executable name matches wins.
const std::vector<Project>& PROJECTS();
extern const char* const DEFAULT_PROJECT;

const Project* find_project(const QString& id);
