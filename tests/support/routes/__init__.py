"""Stateful default routes of the sandbox control plane, one module per area.

Every module here is imported by the sandbox at start. A module may define:

- register(router): adds its routes, e.g.

      def register(router):
          @router.get("/v1/me/snapshots")
          def snapshots(req, state):
              return 200, state["snapshots"]

- seed(state, name): adds its own members to the account state after the
  base seed of seed.py (name is the seed's name, "default" or "empty").
"""
