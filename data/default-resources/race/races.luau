-- The races that come with the server, by name, in the form server.luau
-- reads: points (the start line first, the finish last), car (a model hash in
-- hex), hour, minute, weather, ghost and organizer. A host's own races, and
-- which of these a host deleted, are kept in this resource's store.json.
--
-- gellhorn is not shipped: its start, finish, car, time, weather and
-- organizer are known, but not the checkpoints in between, and a race from
-- the start line to a finish 3 m away is no race. With its checkpoints added
-- between the two points it would read:
--
--   gellhorn = { -- Around Gellhorn Raceway: a ghost race in the daytime
--       points = {{-6723.49, 2211.06, 17.92}, --[[ the checkpoints ]] {-6720.85, 2212.74, 17.94}},
--       car = "98616824b640027a", -- thrax
--       hour = 12, minute = 0, weather = "clear", ghost = true,
--       organizer = {-6729.33, 2313.32, 18.57},
--   },

BUNDLED_RACES = {}
