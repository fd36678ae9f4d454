/*
 * Picks a Content-Type from the last extension of a path's final segment, using a fixed,
 * case-sensitive table, so ".PNG" falls through to application/octet-stream.
 */
#include "util/content_type.h"

#include <map>

namespace velquon::util {

std::string ContentTypeForPath(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    // Only the part after the last slash is searched for a dot, so "a/b.c/file" has no extension
    // and gets the byte type, not a lookup of ".c/file".
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto it = types.find(name.substr(dot));
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

}  // namespace velquon::util
