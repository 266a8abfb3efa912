#pragma once
// The team store's German texts.
