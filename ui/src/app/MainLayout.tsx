import { Navigate, Route, Routes } from 'react-router';

import { Sidebar } from '../components/Sidebar';
import './chatEvents';
import { GridIcon, NewspaperIcon, UserGroupIcon } from '../components/icons';
import { PlaceholderView } from '../views/placeholder/PlaceholderView';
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
          <Route path="/wall/*" element={<PlaceholderView title="My Wall" Icon={NewspaperIcon} />} />
          <Route path="/feed/*" element={<PlaceholderView title="Feed" Icon={GridIcon} />} />
          <Route path="/boards/*" element={<PlaceholderView title="Boards" Icon={UserGroupIcon} />} />
          <Route path="/network/*" element={<NetworkView />} />
          <Route path="/settings/*" element={<SettingsView />} />
          <Route path="*" element={<Navigate to="/chat" replace />} />
        </Routes>
      </main>
    </div>
  );
}
