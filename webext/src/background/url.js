// Turning what the user typed into an address or a web search. The program
// reads its command-line arguments by the same rule (src/config/
// typed_address.cc); both are held to tests/fixtures/typed_addresses.json.

const HAS_DOT = /^[^\s]+\.[^\s]+/;
const ENDS_LIKE_ADDRESS = /\/\/\w+(\.\w+)*(:[0-9]+)?\/?(\/[.\w]*)*$/;
// A bracketed IPv6 host has no dot and no word characters to go by.
const IPV6_HOST = /^(https?:\/\/)?\[[0-9A-Fa-f:.]+\](:[0-9]+)?(\/\S*)?$/;
// "localhost:8080/x": a one-word host has no dot either, but its port says
// it is a host; searching for it would send a local address to the engine.
const HOST_WITH_PORT = /^[A-Za-z0-9-]+:[0-9]{1,5}([/?#]\S*)?$/;
// What the help key opens (and what a user may type for it): the
// extension's own help page, which needs no network.
export const HELP_ADDRESS = "vantle:help";
export const HELP_PAGE = "help/help.html";
// Passed through untouched so the page's source opens.
const VIEW_SOURCE = /^view-source:/;

export function getURLfromUserInput(input, searchBase) {
  if (VIEW_SOURCE.test(input)) return input;
  if (
    HAS_DOT.test(input) ||
    ENDS_LIKE_ADDRESS.test(input) ||
    IPV6_HOST.test(input) ||
    HOST_WITH_PORT.test(input)
  ) {
    return input.startsWith("http") ? input : `http://${input}`;
  }
  return `${searchBase ?? ""}${input}`;
}
