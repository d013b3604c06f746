// A visitor of a variant made of one lambda for each of its kinds.
#pragma once

namespace plugin_host {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace plugin_host
