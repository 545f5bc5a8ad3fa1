// Placeholder until the library's first source lands.
namespace gui {}
