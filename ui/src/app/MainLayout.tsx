import { Navigate, Route, Routes } from 'react-router';

import { Sidebar } from '../components/Sidebar';
import './chatEvents';
import './feedEvents';
import './boardEvents';
import { WallView } from '../views/wall/WallView';
import { FeedView } from '../views/feed/FeedView';
import { BoardsView } from '../views/boards/BoardsView';
import { ChatView } from '../views/chat/ChatView';
import { NetworkView } from '../views/network/NetworkView';
import { SettingsView } from '../views/settings/SettingsView';

// The sidebar with the view of the current route beside it.
export function MainLayout() {
  return (
    <div className="flex h-screen overflow-hidden bg-bg-primary">
      <Sidebar />
      <main className="min-w-0 flex-1 overflow-y-auto">
        <Routes>
          <Route path="/chat/*" element={<ChatView />} />
          <Route path="/wall/*" element={<WallView />} />
          <Route path="/feed/*" element={<FeedView />} />
          <Route path="/boards/*" element={<BoardsView />} />
          <Route path="/network/*" element={<NetworkView />} />
          <Route path="/settings/*" element={<SettingsView />} />
          <Route path="*" element={<Navigate to="/chat" replace />} />
        </Routes>
      </main>
    </div>
  );
}
