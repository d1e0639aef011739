// One callable made of several lambdas, for std::visit over a variant.
#pragma once

namespace zorvik {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Written out for compilers that do not deduce an aggregate's arguments from its initialisers.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zorvik
