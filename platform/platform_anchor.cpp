// Gives each platform library at least one object file, so a library whose
// folder holds only headers still links.
namespace quorvel::platform_anchor {
[[maybe_unused]] static const int anchor = 0;
}
